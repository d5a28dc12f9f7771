#include <cstdio>
int main() {
  std::puts("ostrel_concurrency_tests: the model-checked tests have not landed yet");
  return 0;
}
