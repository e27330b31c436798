#include <cstdio>

int main() {
  std::puts("quillbeck-daemon " QB_VERSION);
  return 0;
}
