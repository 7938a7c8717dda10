# The video program's libraries, and libav for the tests that read its output independently.
target_link_libraries(${test_target} PRIVATE video_media)
# The program's own side (options, worker client, work folder, progress), and the program itself for
# the end-to-end tests.
target_link_libraries(${test_target} PRIVATE video_driver)
target_compile_definitions(${test_target} PRIVATE TARNVEL_UPSCALE_VIDEO="$<TARGET_FILE:tarnvel-upscale-video>")
add_dependencies(${test_target} tarnvel-upscale-video)
