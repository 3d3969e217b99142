// What the instance operations share beside the mirror's writes (instance_writes.hpp): how they
// refuse, and how they answer a failed controller call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/context.hpp"
#include "db/resource_groups/pci_dev.hpp"
#include "db/resource_groups/plt_dev.hpp"
#include "models/instances/instance_writes.hpp"
#include "models/instances/instances.hpp"

namespace models {

// A read that found no row answers `refusal`; one that failed otherwise is a 500 with its error.
// Either way the error is logged.
base::Error MissingRow(app::Context& ctx, const base::Error& err, base::Error refusal);

// How an instance operation answers a failed controller call made with SendToController and
// the given `undecodable` text: the controller's refusal (422) as it is, `notErrorBody` for an
// error answer that is no error body, and `noAnswer` when no answer came at all.
base::Error MapControllerFailure(const base::Error& err, std::string_view undecodable, base::Error noAnswer,
                                  base::Error notErrorBody);
// True when the failure of such a call is that no answer came.
bool NoControllerAnswer(const base::Error& err, std::string_view undecodable);

}  // namespace models
