// C++ source of a small Windows DLL for the unwind filter's fixtures, built
// with Debian's MinGW-w64 compiler: functions that throw and catch
// exceptions, a frame large enough for a stack probe, and floating-point
// work that saves XMM registers.
#pragma once

namespace kavtest {

inline constexpr char kMingwLibrarySource[] = R"(#include <stdexcept>
#include <string>
#include <vector>
extern "C" __declspec(dllexport) int thrower(int x) {
  if (x > 3) throw std::runtime_error("big " + std::to_string(x));
  return x * 2;
}
extern "C" __declspec(dllexport) int catcher(int x) {
  try { return thrower(x); } catch (const std::exception& e) { return (int)e.what()[0]; }
}
extern "C" __declspec(dllexport) int big_frame(int x) {
  volatile char buf[20000];
  for (int i = 0; i < 20000; i += 100) buf[i] = (char)(x + i);
  return buf[x % 20000];
}
extern "C" __declspec(dllexport) double xmm_user(double a, double b) {
  double s = 0;
  for (int i = 0; i < 100; ++i) { s += a * i + b / (i + 1); a *= 1.0001; b -= s * 1e-9; }
  return s + catcher((int)a);
}
extern "C" __declspec(dllexport) int strings(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(std::to_string(i));
  return (int)v.size();
}
)";

}  // namespace kavtest
