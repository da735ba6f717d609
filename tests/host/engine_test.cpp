// The engine's parts at work over virtual modules.
#include <gtest/gtest.h>

#include "host/engine.h"

namespace kestrum::host {
namespace {

}  // namespace
}  // namespace kestrum::host
