# find_package(kel CONFIG): kel::kel and kel::kel_pthread (shared),
# kel::kel_static and kel::kel_pthread_static.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/kelTargets.cmake)
