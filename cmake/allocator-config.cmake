# find_package(allocator) gives allocator::allocator, the shared library with
# allocator.h on its include path, and allocator::map-view, the map drawer.
include("${CMAKE_CURRENT_LIST_DIR}/allocator-targets.cmake")
