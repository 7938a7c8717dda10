# libpng is the independent reader that the PNG tests compare readFrame and writeFrame with.
find_package(PNG REQUIRED)
target_link_libraries(${test_target} PRIVATE PNG::PNG)
