// Builds only against the C++ runtime that src/api/StaticRuntime.cpp takes
// apart at unload: GCC 12's libstdc++ and libgcc for x86-64 Windows, win32
// thread model. Each #error names what differs; the link names any of the
// runtime's internals that is missing.

#include <cstddef>

#if !defined(__GLIBCXX__) || !defined(_GLIBCXX_RELEASE)
#error "brisko-runtime: the C++ library is not libstdc++"
#elif _GLIBCXX_RELEASE != 12
#error "brisko-runtime: libstdc++ is not the one of GCC 12"
#endif
#if !defined(__MINGW64__)
#error "brisko-runtime: the target is not x86-64 Windows (mingw-w64)"
#endif

#include <bits/gthr.h>

// Declared only by the win32 thread model's header (gthr-win32.h).
using Win32ThreadModel = decltype(&__gthr_win32_mutex_init_function); // brisko-runtime: the thread model is not win32

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the runtime's own names
extern "C"
{
    void __real___gthr_win32_mutex_init_function(void* mutex);
    void __real___gthr_win32_recursive_mutex_init_function(void* mutex);
    void __real___gthr_win32_mutex_destroy(void* mutex);
    void __real___gthr_win32_recursive_mutex_destroy(void* mutex);

    void __wrap___gthr_win32_mutex_init_function(void* mutex)
    {
        __real___gthr_win32_mutex_init_function(mutex);
    }
    void __wrap___gthr_win32_recursive_mutex_init_function(void* mutex)
    {
        __real___gthr_win32_recursive_mutex_init_function(mutex);
    }
    void __wrap___gthr_win32_mutex_destroy(void* mutex)
    {
        __real___gthr_win32_mutex_destroy(mutex);
    }
    void __wrap___gthr_win32_recursive_mutex_destroy(void* mutex)
    {
        __real___gthr_win32_recursive_mutex_destroy(mutex);
    }

    // Replaced by the library; the runtime must still expect to find them.
    void* __cxa_get_globals() noexcept;
    void* __cxa_get_globals_fast() noexcept;
}

namespace __gnu_cxx
{
void __freeres() noexcept;
} // namespace __gnu_cxx
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

int main(int argc, char**)
{
    // Never run; the references make the linker look each symbol up.
    if (argc > 100)
    {
        __gthread_mutex_t mutex;
        __gthread_recursive_mutex_t recursive;
        __wrap___gthr_win32_mutex_init_function(&mutex);
        __wrap___gthr_win32_recursive_mutex_init_function(&recursive);
        __wrap___gthr_win32_mutex_destroy(&mutex);
        __wrap___gthr_win32_recursive_mutex_destroy(&recursive);
        __gnu_cxx::__freeres();
        return __cxa_get_globals() == __cxa_get_globals_fast() ? 1 : 2;
    }
    return 0;
}
