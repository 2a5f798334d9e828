// The test programs' main: GoogleTest's own, except that a run which skipped
// a test and failed none ends with the code named by KESTROVA_TEST_SKIP_CODE
// when it is set (the ctest registration sets it and takes that code for a
// skip), so that a test that cannot run here shows as skipped, never as
// passed. Run by hand, a program ends as GoogleTest's main would.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    const char* skipCode = std::getenv("KESTROVA_TEST_SKIP_CODE");
    if (result == 0 && skipCode && *skipCode && testing::UnitTest::GetInstance()->skipped_test_count() > 0)
        return std::atoi(skipCode);
    return result;
}
