#!/usr/bin/env bash
# Checks the relative links of the documentation: every link and image in
# README.md, docs/*.md and bench/README.md (outside code blocks and code spans)
# must name a file or folder that exists, and a link with #anchor must name a
# heading of the target page (its anchor as GitHub makes it: lower case,
# punctuation dropped, spaces as hyphens, -1, -2 for repeats) or an explicit
# <a id="..."> / <a name="...">. Links with a scheme (https:, mailto:) are not
# followed. Prints each broken link as FILE:LINE: target and exits non-zero if
# there is one.
#
#   scripts/checkdocs.sh [PAGE.md...]     default: the pages above
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
  set -- README.md docs/*.md bench/README.md
fi
exec perl -CSD -e '
use strict;
use warnings;
use File::Basename qw(dirname);
use File::Spec;

my %anchors;  # page path -> { anchor -> 1 }

# The anchors of a page: its headings outside code blocks, slugged as GitHub
# does, and the ids of <a id> / <a name> elements.
sub anchors {
  my ($page) = @_;
  return $anchors{$page} if $anchors{$page};
  my %seen;
  my %found;
  open(my $in, "<:encoding(UTF-8)", $page) or return $anchors{$page} = {};
  my $fence = "";
  while (my $line = <$in>) {
    if ($line =~ /^\s*(```+|~~~+)/) {
      my $mark = substr($1, 0, 3);
      if ($fence eq "") { $fence = $mark } elsif ($mark eq $fence) { $fence = "" }
      next;
    }
    next if $fence ne "";
    while ($line =~ /<a\s+(?:id|name)="([^"]+)"/g) { $found{$1} = 1 }
    next unless $line =~ /^#{1,6}\s+(.*?)\s*#*\s*$/;
    my $text = $1;
    $text =~ s/\[([^\]]*)\]\([^)]*\)/$1/g;  # a link: its text
    $text =~ s/<[^>]+>//g;                   # HTML tags
    my $slug = lc $text;
    $slug =~ s/[^\p{L}\p{M}\p{N}\p{Pc} -]//g;
    $slug =~ s/ /-/g;
    my $unique = $slug;
    $unique = $slug . "-" . $seen{$slug} if exists $seen{$slug};
    $seen{$slug}++;
    $found{$unique} = 1;
  }
  close $in;
  return $anchors{$page} = \%found;
}

my $broken = 0;
my $links = 0;
for my $page (@ARGV) {
  open(my $in, "<:encoding(UTF-8)", $page) or die "checkdocs.sh: cannot read $page\n";
  my $fence = "";
  while (my $line = <$in>) {
    my $n = $.;  # reading another page for its anchors moves $.
    if ($line =~ /^\s*(```+|~~~+)/) {
      my $mark = substr($1, 0, 3);
      if ($fence eq "") { $fence = $mark } elsif ($mark eq $fence) { $fence = "" }
      next;
    }
    next if $fence ne "";
    $line =~ s/`[^`]*`//g;  # code spans are text, not links
    my @targets;
    while ($line =~ /\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)/g) { push @targets, $1 }
    while ($line =~ /<(?:img|a)\s[^>]*(?:src|href)="([^"]+)"/g) { push @targets, $1 }
    for my $target (@targets) {
      next if $target =~ m{^[A-Za-z][A-Za-z0-9+.-]*:} || $target =~ m{^//};
      $links++;
      my ($path, $anchor) = split /#/, $target, 2;
      my $file = $page;
      if ($path ne "") {
        $file = File::Spec->catfile(dirname($page), $path);
        if (!-e $file) {
          print "$page:$n: $target: no file $file\n";
          $broken++;
          next;
        }
      }
      next unless defined $anchor && $anchor ne "";
      if (-d $file || $file !~ /\.md$/) {
        print "$page:$n: $target: an anchor into something that is not a page\n";
        $broken++;
      } elsif (!anchors($file)->{$anchor}) {
        print "$page:$n: $target: no heading or <a id> \"$anchor\" in $file\n";
        $broken++;
      }
    }
  }
  close $in;
}
if ($broken) {
  print "checkdocs.sh: $broken of $links links broken\n";
  exit 1;
}
print "checkdocs.sh: $links links in " . scalar(@ARGV) . " pages resolve\n";
' "$@"
