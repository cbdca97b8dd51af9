// The program that the update tests offer as a new release: a real program of this
// machine, which says what it is.
#include <cstdio>

int main() { std::puts("new"); }
