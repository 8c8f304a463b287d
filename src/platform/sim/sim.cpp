// The simulated platform is header-only so far; this unit gives the library a body.
#include "platform/sim/fake_clock.hpp"
#include "platform/sim/fake_random.hpp"
#include "platform/sim/fake_steady_clock.hpp"
#include "platform/sim/recording_events.hpp"
#include "platform/sim/sim_input.hpp"
#include "platform/sim/sim_shell.hpp"
