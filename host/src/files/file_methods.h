#pragma once
// The file access methods: folder listings, entry information, whole-file
// and ranged reads, writes and appends, copies, moves and removals, and the
// user's special folders.

#include <stop_token>

#include "common/host_reply.h"

namespace ostrel {

HostReply get_files_method(const Json& params);
HostReply get_directories_method(const Json& params);
HostReply get_file_system_entries_method(const Json& params);
HostReply get_file_system_entry_info_method(const Json& params);
HostReply directory_exists_method(const Json& params);
HostReply file_exists_method(const Json& params);
HostReply create_directory_method(const Json& params);
HostReply remove_directory_method(const Json& params);
HostReply delete_file_method(const Json& params);
// A stop ends a copy under way: it leaves no temporary file, and answers
// the stopped error.
HostReply copy_file_method(const Json& params, std::stop_token stop);
HostReply move_file_method(const Json& params, std::stop_token stop);
HostReply read_all_text_method(const Json& params);
HostReply read_all_bytes_method(const Json& params);
HostReply write_all_text_method(const Json& params);
HostReply append_all_text_method(const Json& params);
HostReply write_all_bytes_method(const Json& params);
HostReply append_all_bytes_method(const Json& params);
HostReply read_file_range_method(const Json& params);
HostReply get_max_file_range_method(const Json& params);
HostReply get_file_size_method(const Json& params);
HostReply get_special_folder_path_method(const Json& params);

// How the file methods answer a failure, an allocation failure included.
HostReply failed_listing_reply();      // {"entries": [], "errorCode": 1}
HostReply failed_whole_read_reply();   // {"content": "", "errorCode": 1}
HostReply false_reply();               // false
HostReply out_of_memory_text_reply();  // the system's text for ENOMEM

}  // namespace ostrel
