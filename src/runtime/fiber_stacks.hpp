// The stacks of fibers: those of fibers that ended, kept for the next ones, and new ones mapped
// when none is kept (fiber_stacks.cpp); fiber::trim_stacks (fiber.hpp) gives back what lies
// unused. The fibers take their stacks here (fiber.cpp). Not for use outside the module.
#pragma once

#include <boost/context/stack_context.hpp>

#include <optional>

namespace fiber {

// A stack of STACK_BYTES above its guard page: the kept one given last, else a new one; nothing
// when a new one cannot be mapped.
std::optional<boost::context::stack_context> take_stack();

// Gives back a stack that `take_stack` handed out: kept for the next fiber, or unmapped.
void give_stack(boost::context::stack_context s) noexcept;

}  // namespace fiber
