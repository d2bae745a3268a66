// The models of the scan as policies: each one's likelihood terms, the mid-p
// values of its gate and what the pruned search's bound needs of it
// (poisson.h, binomial.h). A run asks for its model in one place (withmodel);
// the scan's loops get it as a type.
#pragma once

#include "core/config.h"
#include "engine/binomial.h"
#include "engine/likelihood.h"
#include "engine/poisson.h"

namespace qv {

// Calls body(PoisLik{}) or body(BinLik{}), as the model is.
template <class Body>
decltype(auto) withmodel(Model model, Body&& body) {
  if (model == Model::Binomial) return body(BinLik{});
  return body(PoisLik{});
}

}  // namespace qv
