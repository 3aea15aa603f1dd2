#pragma once

// A progress sink that records what storage tells it and cancels once a value is reached, as an
// operator pressing cancel would.
#include "progresssink.h"

#include <QStringList>

#include <utility>
#include <vector>

class RecordingProgress : public oradel::storage::ProgressSink
{
public:
    explicit RecordingProgress(int cancelAt = -1) : m_cancelAt(cancelAt) {}

    void setRange(int minimum, int maximum) override { ranges.emplace_back(minimum, maximum); }
    void setValue(int value) override { values.push_back(value); }
    void setText(const QString &text) override { texts << text; }
    bool cancelled() override
    {
        ++cancelQuestions;
        return m_cancelAt >= 0 && !values.empty() && values.back() >= m_cancelAt;
    }

    std::vector<std::pair<int, int>> ranges;
    std::vector<int> values;
    QStringList texts;
    int cancelQuestions = 0;

private:
    int m_cancelAt;
};
