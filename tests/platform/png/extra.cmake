# libpng is the independent reader that the PNG tests compare the decoder and encoder with.
find_package(PNG REQUIRED)
target_link_libraries(${test_target} PRIVATE PNG::PNG)
