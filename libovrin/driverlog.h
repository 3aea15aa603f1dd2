#pragma once

#include <string>
#include <vector>

// The driver's log: progress on standard output, failures on standard error, every line in a
// single write (measurement threads log concurrently and the output may be a pipe read line by
// line). A thread that works for one device while others work for theirs keeps its lines
// instead, so that they can leave afterwards in the order a one-at-a-time run gives them.
namespace ovrin_log {

struct Line
{
    bool error = false; // standard error rather than standard output
    std::string text;
};
using Lines = std::vector<Line>;

void out(const std::string &text);
void err(const std::string &text);

// While it lives, the lines the constructing thread logs are appended to `into`.
class Capture
{
public:
    explicit Capture(Lines &into);
    ~Capture();
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

private:
    Lines *m_previous;
};

// Writes kept lines to their streams (or to the calling thread's own capture), in order.
void write(const Lines &lines);

} // namespace ovrin_log
