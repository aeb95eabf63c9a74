/*
 * Places the snapshot's state file in a "state" folder under the config directory and writes the
 * format_json text of a snapshot there, replacing the earlier file in one atomic step.
 */
#include "tallyhawk/output/state_file.h"

#include "tallyhawk/output/formatters.h"
#include "tallyhawk/utils/atomic_file.h"

namespace tallyhawk::output {

std::filesystem::path default_state_path(const std::filesystem::path& home) {
    return utils::config_dir(home) / "state" / "latest.json";
}

void write_state_file(const UsageSnapshot& snapshot, const std::filesystem::path& path) {
    const std::string text = format_json(snapshot);  // a serialisation failure writes nothing
    utils::write_file_atomically(path, text);
}

}  // namespace tallyhawk::output
