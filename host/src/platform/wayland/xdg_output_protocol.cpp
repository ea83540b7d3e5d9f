#include "platform/wayland/xdg_output_protocol.h"

namespace ostrel {
namespace {

// The types of each message's arguments, from its first: only a new object
// needs one. The wl_output that get_xdg_output names is left open, so that
// the table holds nothing of libwayland's own data (the program loads the
// library only when it asks the compositor); libwayland checks an object's
// type only where one is given.
const wl_interface* kTypes[] = {nullptr, nullptr, &kXdgOutputInterface, nullptr};

const wl_message kManagerRequests[] = {
    {"destroy", "", kTypes},
    {"get_xdg_output", "no", kTypes + 2},
};

const wl_message kOutputRequests[] = {
    {"destroy", "", kTypes},
};

const wl_message kOutputEvents[] = {
    {"logical_position", "ii", kTypes}, {"logical_size", "ii", kTypes}, {"done", "", kTypes}, {"name", "2s", kTypes},
    {"description", "2s", kTypes},
};

}  // namespace

const wl_interface kXdgOutputManagerInterface = {"zxdg_output_manager_v1", 3, 2, kManagerRequests, 0, nullptr};
const wl_interface kXdgOutputInterface = {"zxdg_output_v1", 3, 1, kOutputRequests, 5, kOutputEvents};

}  // namespace ostrel
