#include "batch/cancel.hpp"

namespace velmora {

std::atomic<bool> cancel_flag{false};

}  // namespace velmora
