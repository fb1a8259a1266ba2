// A small program whose debug information seeds the DWARF reader's fuzz
// target (make-seeds.sh): functions in a namespace, a template, calls
// inlined into others, a lambda, and a function split into a hot and a cold
// range. Nothing of it is built with the project.
namespace seed {

template <typename T>
struct Box {
  T v;
  [[gnu::always_inline]] inline T Twice() const { return v + v; }
};

[[gnu::noinline]] int Leaf(int x) { return x * 3 + 1; }

static inline int Inner(int x) { return Leaf(x) + Box<int>{x}.Twice(); }

[[gnu::noinline, gnu::cold]] int Rare(int x) { return x - 7; }

int Outer(int x) {
  auto f = [x](int y) { return Inner(x + y); };
  if (__builtin_expect(x > 1000, 0)) return Rare(x) + Inner(x);
  return f(x) + Inner(x);
}

}  // namespace seed

int main(int argc, char**) { return seed::Outer(argc); }
