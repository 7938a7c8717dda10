# libpng at its default settings is what the PNG writer and reader are measured against.
find_package(PNG REQUIRED)
# libdeflate is the other candidate for writing: it compresses faster than zlib, but one stream at a time.
target_link_libraries(${bench_target} PRIVATE PNG::PNG PkgConfig::LIBDEFLATE)
add_dependencies(${bench_target} tarnvel-video-upscaler models)
