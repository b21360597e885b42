// Makes the SDK stand-in need its dependency at load time: without the
// dependency the loader refuses the whole library.

extern "C" __declspec(dllimport) int ZelnorDependencyAnswer();

namespace
{
const int g_dependencyAnswer = ZelnorDependencyAnswer();
} // namespace
