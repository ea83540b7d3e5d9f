#include "system/open_url.h"

#include <string_view>

#include "common/child_process.h"

namespace ostrel {
namespace {

constexpr const char* kOpener = "xdg-open";

// The system's reason, then which helper did not start and what provides it:
// the bare reason ("No such file or directory") leaves a user guessing.
Error opener_failure(const Error& reason, std::string_view also_needed) {
  return Error::system_call(reason.text() + " — " + kOpener +
                            " could not be started: install the xdg-utils package and " + std::string(also_needed))
      .because(reason);
}

}  // namespace

Result<std::string> open_url_in_browser(const std::string& url, const std::optional<Json>& target) {
  const std::string program = target ? json_string_or(*target, "path") : std::string();
  if (!program.empty()) {
    std::vector<std::string> args;
    const std::string profile = json_string_or(*target, "userDataDir");
    if (!profile.empty()) args.push_back("--user-data-dir=" + profile);
    args.push_back(url);
    args.insert(args.begin(), program);
    auto started = start_detached_child(ChildSpec{program, std::move(args), nullptr, ChildStreams{}});
    if (!started) return started.error().with_context(program);
    const Json* family = json_member(*target, "family");
    return "in " + (family != nullptr && family->is_string() ? family->get<std::string>()
                                                             : std::string("the running browser"));
  }
  const ChildStreams inherit{kChildInherit, kChildInherit, kChildInherit};
  auto started = start_detached_child(ChildSpec{kOpener, {kOpener, url}, nullptr, inherit});
  if (!started) return opener_failure(started.error(), "a web browser");
  return std::string("via xdg-open");
}

Status show_folder(const std::filesystem::path& folder) {
  auto started = start_detached_child(ChildSpec{kOpener, {kOpener, folder.native()}, nullptr, ChildStreams{}});
  if (!started) return opener_failure(started.error(), "a file manager");
  return {};
}

}  // namespace ostrel
