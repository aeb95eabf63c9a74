#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tallyhawk/data/warehouse_store.h"

namespace tallyhawk::data {

// Reads the warehouse's JSON document {"schema_version", "records", "limit_events"} straight
// into typed records, piece by piece, without holding the whole text or a JSON tree of it:
// a year of records is hundreds of megabytes of text. Elements not in the written form keep
// their JSON (WarehouseRecord::stored_as). An empty WarehouseContents when the file does not
// exist. Throws WarehouseError, with the file's name, for a document that does not load:
// not JSON, nested deeper than utils::MAX_JSON_DEPTH, not an object, another schema version,
// records or limit events that are not lists; std::system_error when it cannot be read.
WarehouseContents read_warehouse_document(const std::filesystem::path& path);

// Writes the document in the system's pretty JSON form, byte for byte what
// utils::write_json makes of it, streamed to the file (see
// utils::write_file_atomically_streamed): `records` in this order, then `limit_events`.
// With `may_be_stored`, a file that already holds exactly this text is left alone and false
// is returned; without it the file is replaced without comparing, which spares reading it
// once more (callers know the text differs when it holds another number of elements than
// the file). Throws utils::JsonWriteError for a cost that is not finite, before anything is
// written.
bool write_warehouse_document(const std::filesystem::path& path,
                              const std::vector<const WarehouseRecord*>& records,
                              const std::vector<WarehouseLimitRecord>& limit_events,
                              bool may_be_stored);

}  // namespace tallyhawk::data
