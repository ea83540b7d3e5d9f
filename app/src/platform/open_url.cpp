/*
 * Opens an address with the browser program named in the target record or, when there is none,
 * with xdg-open, and answers which way was taken. In both cases the argument list begins with the
 * program name, then an optional --user-data-dir flag for a named browser, then the address; only
 * xdg-open is given the program's standard streams explicitly.
 */
#include "platform/open_url.h"

#include "common/child_process.h"

namespace ostrel {
namespace {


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
    if (!started) return Error{program + ": " + started.error()};
    const Json* family = json_member(*target, "family");
    return "in " + (family != nullptr && family->is_string() ? family->get<std::string>()
                                                             : std::string("the running browser"));
  }
  const ChildStreams inherit{kChildInherit, kChildInherit, kChildInherit};
  auto started = start_detached_child(ChildSpec{"xdg-open", {"xdg-open", url}, nullptr, inherit});
  if (!started) return Error{started.error()};
  return std::string("via xdg-open");
}

}  // namespace ostrel
