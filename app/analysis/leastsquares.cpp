/*
 * Solves small dense linear systems in place, with matrices stored row by row in flat vectors.
 * solveSymmetric uses a Cholesky factorisation for symmetric positive definite matrices;
 * solveLinear uses elimination with row exchanges for general ones and takes several right-hand
 * sides at once. Both overwrite the matrix and leave the solution in `rhs`; after a false return
 * the contents of both are of no use.
 */
#include "leastsquares.h"

#include <algorithm>
#include <cmath>

namespace oradel::analysis {

bool solveSymmetric(std::vector<double> &matrix, std::vector<double> &rhs, int n)
{
    // Only the lower triangle is read and replaced by the factor L. For rows (4, 2) and (2, 3) the
    // pivots are 2 and sqrt(3 - 1).
    for (int j = 0; j < n; ++j) {
        double *rowJ = &matrix[size_t(j) * n];
        const double d = rowJ[j] - dot(rowJ, rowJ, j);
        // Refuses a matrix that is not positive definite, and NaN, before the square root.
        if (!(d > 0.0) || !std::isfinite(d))
            return false;
        const double pivot = std::sqrt(d);
        rowJ[j] = pivot;
        for (int i = j + 1; i < n; ++i) {
            double *rowI = &matrix[size_t(i) * n];
            rowI[j] = (rowI[j] - dot(rowI, rowJ, j)) / pivot;
        }
    }
    for (int i = 0; i < n; ++i) {
        const double *rowI = &matrix[size_t(i) * n];
        rhs[size_t(i)] = (rhs[size_t(i)] - dot(rowI, rhs.data(), i)) / rowI[i];
    }
    // Reads column i below the diagonal, which is row i of the transposed factor.
    for (int i = n - 1; i >= 0; --i) {
        double sum = rhs[size_t(i)];
        for (int k = i + 1; k < n; ++k)
            sum -= matrix[size_t(k) * n + i] * rhs[size_t(k)];
        rhs[size_t(i)] = sum / matrix[size_t(i) * n + i];
    }
    return std::all_of(rhs.begin(), rhs.end(), [](double v) { return std::isfinite(v); });
}

bool solveLinear(std::vector<double> &matrix, std::vector<double> &rhs, int n, int columns)
{
    for (int col = 0; col < n; ++col) {
        // Taking the largest entry as pivot avoids dividing by zero or by a tiny number: rows (0,
        // 1) and (2, 0) are solvable only after an exchange.
        int pivot = col;
        for (int row = col + 1; row < n; ++row)
            if (std::fabs(matrix[size_t(row) * n + col]) > std::fabs(matrix[size_t(pivot) * n + col]))
                pivot = row;
        const double pivotValue = matrix[size_t(pivot) * n + col];
        if (!(std::fabs(pivotValue) > 0.0) || !std::isfinite(pivotValue))
            return false;
        if (pivot != col) {
            for (int k = 0; k < n; ++k)
                std::swap(matrix[size_t(pivot) * n + k], matrix[size_t(col) * n + k]);
            // The right-hand sides move with their equation; the order of the unknowns is
            // unchanged, so nothing has to be undone later.
            for (int m = 0; m < columns; ++m)
                std::swap(rhs[size_t(pivot) * columns + m], rhs[size_t(col) * columns + m]);
        }
        for (int row = col + 1; row < n; ++row) {
            const double factor = matrix[size_t(row) * n + col] / pivotValue;
            for (int k = col; k < n; ++k)
                matrix[size_t(row) * n + k] -= factor * matrix[size_t(col) * n + k];
            for (int m = 0; m < columns; ++m)
                rhs[size_t(row) * columns + m] -= factor * rhs[size_t(col) * columns + m];
        }
    }
    for (int row = n - 1; row >= 0; --row)
        for (int m = 0; m < columns; ++m) {
            double sum = rhs[size_t(row) * columns + m];
            for (int k = row + 1; k < n; ++k)
                sum -= matrix[size_t(row) * n + k] * rhs[size_t(k) * columns + m];
            rhs[size_t(row) * columns + m] = sum / matrix[size_t(row) * n + row];
        }
    // A tiny pivot can still overflow the result, which is refused here.
    return std::all_of(rhs.begin(), rhs.end(), [](double v) { return std::isfinite(v); });
}

} // namespace oradel::analysis
