// The dense solvers of the fits: exact solutions of small systems, row exchanges where a pivot
// is zero, several right-hand sides at once, and singular or indefinite matrices refused.
#include "leastsquares.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using oradel::analysis::solveLinear;
using oradel::analysis::solveSymmetric;

struct SystemCase
{
    const char *what;
    int n;
    int columns;
    std::vector<double> matrix; // row by row
    std::vector<double> rhs;    // n rows of `columns` values
    std::vector<double> solution; // empty: no solution
    enum { NotSymmetric, Refused, Solved } cholesky; // what the Cholesky solver makes of it
};

const SystemCase CASES[] = {
    {"symmetric positive definite", 3, 1, {4, 2, 0, 2, 5, 1, 0, 1, 3}, {0, -5, 7}, {1, -2, 3}, SystemCase::Solved},
    {"diagonal", 2, 1, {2, 0, 0, 8}, {1, 2}, {0.5, 0.25}, SystemCase::Solved},
    {"zero first pivot", 2, 1, {0, 1, 1, 1}, {3, 5}, {2, 3}, SystemCase::NotSymmetric},
    {"two right-hand sides", 2, 2, {0, 1, 1, 1}, {3, 1, 5, 0}, {2, -1, 3, 1}, SystemCase::NotSymmetric},
    {"singular", 2, 1, {1, 2, 2, 4}, {1, 2}, {}, SystemCase::Refused},
    {"indefinite", 2, 1, {1, 0, 0, -1}, {1, 1}, {1, -1}, SystemCase::Refused},
    {"four unknowns, the partial sums' full block", 4, 1,
     {10, 1, 2, 0, 1, 8, 0, 1, 2, 0, 9, 3, 0, 1, 3, 7}, {18, 20, 38, 32}, {1, 2, 3, 3}, SystemCase::Solved},
};

TEST(LeastSquares, SolversGiveTheExactSolutionOrRefuse)
{
    for (const SystemCase &c : CASES) {
        SCOPED_TRACE(c.what);
        std::vector<double> matrix = c.matrix;
        std::vector<double> rhs = c.rhs;
        const bool solved = solveLinear(matrix, rhs, c.n, c.columns);
        ASSERT_EQ(solved, !c.solution.empty());
        if (solved) {
            for (size_t i = 0; i < rhs.size(); ++i) {
                EXPECT_NEAR(rhs[i], c.solution[i], 1e-12) << i;
            }
        }

        if (c.cholesky == SystemCase::NotSymmetric)
            continue;
        matrix = c.matrix;
        rhs = c.rhs;
        // Cholesky needs a positive definite matrix: an indefinite one is refused even where
        // elimination solves it.
        ASSERT_EQ(solveSymmetric(matrix, rhs, c.n), c.cholesky == SystemCase::Solved);
        if (c.cholesky == SystemCase::Solved) {
            for (size_t i = 0; i < rhs.size(); ++i) {
                EXPECT_NEAR(rhs[i], c.solution[i], 1e-12) << i;
            }
        }
    }
}

} // namespace
