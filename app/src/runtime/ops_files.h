#pragma once
// Bridge operations on the app's files folder (a flat folder of files that
// macros write, read and search with) and on the clipboard.

#include <filesystem>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "runtime/run_thread_context.h"
#include "runtime/files_folder.h"

namespace ostrel {

Result<Json> op_files_list(BridgeContext& context, const Json& params);
Result<Json> op_files_exists(BridgeContext& context, const Json& params);
Result<Json> op_files_remove(BridgeContext& context, const Json& params);
Result<Json> op_text_read(BridgeContext& context, const Json& params);
Result<Json> op_text_write(BridgeContext& context, const Json& params);
Result<Json> op_clipboard_read(BridgeContext& context, const Json& params);
Result<Json> op_clipboard_write(BridgeContext& context, const Json& params);

}  // namespace ostrel
