// Setting the stimulator's clock from the host's.
#include "commands/commands.hpp"

#include "fast/fast.hpp"
#include "core/py.hpp"
#include "link/exchange.hpp"

namespace qlh::commands {

namespace {
constexpr int kSecondsWidth = 4;
}  // namespace

Ref set_system_current_time(const Call& c) {
    PyObject* self = c.self();
    // int(time_module.time()): the module attribute as it is now, the
    // fraction dropped toward zero.
    Ref clock = module_attr(names::time_module);
    Ref now = call_method(clock.get(), names::time);
    Ref seconds = Ref::steal(PyNumber_Long(now.get()));
    fast::Joined command(attr(self, names::EPG_SET_SYSTEM_TIME));
    // From 2**32 seconds on (2106-02-07 06:28:16 UTC) this fails with
    // OverflowError and nothing is sent.
    command.append_le(seconds.get(), kSecondsWidth);
    return link::call_epg_outcome(self, command, 0);
}

}  // namespace qlh::commands
