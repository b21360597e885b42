# my_host/ holds the host's CMakeLists.txt and host.c; BRISKO names the
# installed (or unzipped) Brisko folder.
cmake -S my_host -B my_host/build -DCMAKE_TOOLCHAIN_FILE="$BRISKO/toolchain/mingw-w64-x86_64.cmake"
cmake --build my_host/build
