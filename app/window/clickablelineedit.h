#pragma once

#include <QLineEdit>
#include <QMouseEvent>

// A line edit that reports a left click, so the window knows which angle field the step
// buttons act on.
class ClickableLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit ClickableLineEdit(QWidget* parent = nullptr) : QLineEdit(parent) {}

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        // The base class first, so caret placement and focus stay as in a plain line edit.
        QLineEdit::mousePressEvent(event);
        if (event->button() == Qt::LeftButton)
            emit clicked();
    }
};
