// A library the SDK stand-in imports from its own folder, as the real SDK
// brings its own dependencies.

extern "C" __declspec(dllexport) int ZelnorDependencyAnswer()
{
    return 42;
}
