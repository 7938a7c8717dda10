# The video program's libraries, and libav for the tests that read its output independently.
target_link_libraries(${test_target} PRIVATE video_media)
