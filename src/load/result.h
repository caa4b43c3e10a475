// Internal to src/load: not for use outside it.
// The load's names for the result records, which live in the data target the reports share.
#pragma once

#include "records/results.h"

namespace kestrun::load {

using records::addCounters;
using records::MarkerRecord;
using records::MarkersPack;
using records::RegistryData;
using records::resultCounters;
using records::resultSums;
using records::ScenarioResult;

}  // namespace kestrun::load
