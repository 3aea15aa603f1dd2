#pragma once

#include <vector>

// Dense linear solvers for the small normal equations of the fits (a few dozen unknowns).
namespace oradel::analysis {

// Four partial sums: independent chains the processor can run side by side.
inline double dot(const double *a, const double *b, int n)
{
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    int i = 0;
    for (; i + 4 <= n; i += 4)
        for (int j = 0; j < 4; ++j)
            sums[j] += a[i + j] * b[i + j];
    for (; i < n; ++i)
        sums[0] += a[i] * b[i];
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

// Cholesky factorisation of a symmetric positive definite matrix (its lower triangle is
// overwritten) and the solution, which replaces rhs; false when the matrix is not positive
// definite to working precision.
bool solveSymmetric(std::vector<double> &matrix, std::vector<double> &rhs, int n);
// Gaussian elimination with partial pivoting; the solution replaces rhs, which holds `columns`
// right-hand sides side by side (n rows of `columns` values).
bool solveLinear(std::vector<double> &matrix, std::vector<double> &rhs, int n, int columns = 1);

} // namespace oradel::analysis
