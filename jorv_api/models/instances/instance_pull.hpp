// The pieces of the instance mirror's writes that the pull, creation and the device operations
// share: how a controller VM record fills a row, and how its devices and interfaces are stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "models/instances/instances.hpp"

namespace models {

// Copies the controller's record into the row for group `rg` (local IDs looked up by the
// group's cluster). Fields the controller left out keep their stored values; `known` says the
// row is an existing VM the pull follows (its CD-ROM image is then cleared when none is sent).
void FillInstanceRow(app::Context& ctx, db::Instance& row, const QuenlorInstance& vm, const db::ResourceGroup& rg,
                     bool known);
// Marks the record's PCI and platform devices (found in the row's group) as the VM's and frees
// the VM's other devices; only the owner column is written.
void StoreInstanceDevices(app::Context& ctx, const db::Instance& row, const QuenlorInstance& vm);
// Stores every interface of the record and removes the VM's interface rows it lacks.
void StoreInstanceInterfaces(app::Context& ctx, uint32_t clusterID, uint32_t instanceID,
                             const std::vector<InstanceInterface>& ifaces);

// The refusal of an instance operation: its status, code and message.
utils::Error InstanceRefusal(int status, int64_t code, std::string message);
// A read that found no row answers `refusal`; one that failed otherwise is a 500 with its error.
// Either way the error is logged.
utils::Error MissingRow(app::Context& ctx, const utils::Error& err, utils::Error refusal);

// How an instance operation answers a failed controller call made with SendToController and
// the given `undecodable` text: the controller's refusal (422) as it is, `notErrorBody` for an
// error answer that is no error body, and `noAnswer` when no answer came at all.
utils::Error MapControllerFailure(const utils::Error& err, std::string_view undecodable, utils::Error noAnswer,
                                  utils::Error notErrorBody);
// True when the failure of such a call is that no answer came.
bool NoControllerAnswer(const utils::Error& err, std::string_view undecodable);

}  // namespace models
