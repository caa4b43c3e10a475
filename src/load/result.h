// The load's names for the pass's record and the registry's data, which live with the results.
// Internal to src/load: not for use outside it.
#pragma once

#include "results/pass.h"

namespace kestrun::load {

using results::addCounters;
using results::MarkerRecord;
using results::MarkersPack;
using results::RegistryData;
using results::resultCounters;
using results::resultSums;
using results::ScenarioResult;

}  // namespace kestrun::load
