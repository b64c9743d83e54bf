#pragma once
// A visitor made of lambdas, one per alternative: std::visit(Overload{[](const A&) {...},
// [](const B&) {...}}, v).

namespace kivo::support {

template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace kivo::support
