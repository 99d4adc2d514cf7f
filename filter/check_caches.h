// What a Filter object keeps between its checks.
#pragma once

namespace filter {

class CheckCaches {};

}  // namespace filter
