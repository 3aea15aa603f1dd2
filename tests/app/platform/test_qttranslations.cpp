// Qt's own texts in the program's language: the standard buttons of its boxes and dialogs.
#include "qttranslations.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace oradel::platform;

TEST(QtTranslations, StandardButtonsReadInChinese)
{
    struct Case
    {
        QDialogButtonBox::StandardButton button;
        const char *english;
        const char *chinese;
    };
    const Case cases[] = {{QDialogButtonBox::Ok, "OK", "确定"},
                          {QDialogButtonBox::Cancel, "Cancel", "取消"},
                          {QDialogButtonBox::Yes, "&Yes", "是"},
                          {QDialogButtonBox::No, "&No", "否"}};
    QDialogButtonBox before;
    for (const Case &c : cases)
        EXPECT_EQ(before.addButton(c.button)->text().toStdString(), c.english);

    ASSERT_TRUE(installQtTranslations(*qApp));
    QDialogButtonBox after;
    for (const Case &c : cases)
        EXPECT_TRUE(after.addButton(c.button)->text().startsWith(QString::fromUtf8(c.chinese)))
            << after.button(c.button)->text().toStdString();
    QMessageBox box(QMessageBox::Warning, QStringLiteral("警告"), QStringLiteral("文本"), QMessageBox::Ok);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text().toStdString(), "确定");
}
