#pragma once

namespace velmora {

// Builds one visitor out of several lambdas, for std::visit over tagged unions.
template <class... Fs>
struct overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace velmora
