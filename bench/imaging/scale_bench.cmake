# libswscale's Lanczos is the peer that resampling is measured against.
pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)
target_link_libraries(${bench_target} PRIVATE PkgConfig::SWSCALE)
