// The window's Designer form: what setupUi builds on a bare widget.
#include "ui_mainwindow.h"

#include <QTest>
#include <QTranslator>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

struct WidgetRow {
    const char* name;
    const char* className;
    const char* parent;
    QRect geometry;
    const char* styleSheet;
    const char* text; // text, title or (for the spin box) nullptr
};

// One row per kind of widget and per parent, not every widget twice.
const WidgetRow kRows[] = {
    {"widget_worktop", "QWidget", "MainWindow", {20, 20, 271, 971}, "", nullptr},
    {"but_start_measurement", "QPushButton", "widget_worktop", {20, 710, 231, 41}, "font: 26px;", "开始测量"},
    {"groupBox", "QGroupBox", "widget_worktop", {20, 20, 231, 161}, "font: 16px \"Arial\";", "采集参数配置"},
    {"sb_duration_integral", "QSpinBox", "groupBox", {110, 30, 111, 31}, "font-size: 24px", nullptr},
    {"le_collections_number", "QLineEdit", "groupBox", {110, 70, 111, 31}, "font: 24px;", ""},
    {"but_collections_number_sub", "QPushButton", "groupBox", {10, 110, 101, 41}, "font: 26px;", "次数减"},
    {"label_12", "QLabel", "groupBox_2", {10, 140, 101, 31}, "font-size: 22px", "步进角度："},
    {"label_14", "QLabel", "groupBox_2", {10, 100, 101, 31}, "font-size: 22px", "最大俯角"},
    {"but_angle_add_1", "QPushButton", "groupBox_2", {120, 180, 101, 41}, "font: 26px;", "+0.1°"},
    {"but_angle_sub_2", "QPushButton", "groupBox_2", {10, 230, 101, 41}, "font: 26px;", "-1°"},
    {"but_angle_restoration", "QPushButton", "groupBox_2", {10, 280, 211, 41}, "font: 26px;", "镜头置零"},
    {"le_rotation_angle", "ClickableLineEdit", "groupBox_2", {110, 140, 111, 31}, "font: 24px;", ""},
    {"le_max_angle_depression", "ClickableLineEdit", "groupBox_2", {110, 100, 111, 31}, "font: 24px;", ""},
    {"le_max_elevation", "ClickableLineEdit", "groupBox_2", {110, 60, 111, 31}, "font: 24px;", ""},
    {"la_current_angle", "QLabel", "groupBox_2", {113, 20, 111, 31}, "font: 24px;", ""},
    {"but_spectral_reset", "QPushButton", "groupBox_3", {10, 80, 211, 41}, "font: 26px;", "光谱重置"},
    {"label", "QLabel", "widget_worktop", {0, 0, 271, 971}, "border: 2px dashed #3498db;", ""},
    {"groupBox_5", "QGroupBox", "widget_worktop", {20, 850, 231, 101}, "font: 16px \"Arial\";", "设备状态"},
    {"la_probe_tube", "QLabel", "groupBox_5", {90, 60, 131, 31}, "font: 24px;", ""},
    {"label_16", "QLabel", "groupBox_5", {10, 60, 81, 31}, "font-size: 22px", "探针管："},
    {"but_export_data", "QPushButton", "widget_worktop", {20, 780, 231, 41}, "font: 26px;", "导出数据"},
    {"widget_spectrum", "QWidget", "MainWindow", {310, 90, 1591, 901}, "", nullptr},
    {"verticalLayoutWidget", "QWidget", "widget_spectrum", {10, 10, 1571, 881}, "", nullptr},
    {"label_21", "QLabel", "widget", {360, 10, 101, 31}, "font-size: 22px", "电子密度："},
    {"la_electron_concentration", "QLabel", "widget", {470, 10, 171, 31}, "font: 24px;", ""},
    {"label_20", "QLabel", "MainWindow", {320, 30, 101, 31}, "font-size: 22px", "电子温度："},
    {"label_2", "QLabel", "MainWindow", {310, 20, 1591, 51}, "border: 2px dashed #3498db;", ""},
};

QString shownText(QWidget* w)
{
    if (auto* b = qobject_cast<QPushButton*>(w))
        return b->text();
    if (auto* g = qobject_cast<QGroupBox*>(w))
        return g->title();
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return e->text();
    return {};
}

QStringList childWidgetNames(QObject* parent)
{
    QStringList names;
    for (QObject* c : parent->children())
        if (c->isWidgetType())
            names << c->objectName();
    return names;
}

// Records the context of every translated text and marks the result, so a test can see
// which texts went through translation.
class RecordingTranslator : public QTranslator
{
public:
    QString translate(const char* context, const char* sourceText, const char* = nullptr,
                      int = -1) const override
    {
        // Qt itself asks for its layout direction whenever a translator is installed.
        if (qstrcmp(sourceText, "QT_LAYOUT_DIRECTION") != 0)
            translated.emplace_back(QString::fromUtf8(context), QString::fromUtf8(sourceText));
        return QStringLiteral("T:") + QString::fromUtf8(sourceText);
    }
    bool isEmpty() const override { return false; }
    mutable std::vector<std::pair<QString, QString>> translated;
};

class MainWindowForm : public ::testing::Test
{
protected:
    QWidget window;
    Ui_MainWindow ui;
};

TEST_F(MainWindowForm, BuildsEveryTabledWidgetWithItsClassParentGeometryStyleAndText)
{
    ui.setupUi(&window);
    for (const WidgetRow& row : kRows) {
        SCOPED_TRACE(row.name);
        auto* w = window.findChild<QWidget*>(QString::fromLatin1(row.name));
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(w->metaObject()->className(), row.className);
        ASSERT_NE(w->parentWidget(), nullptr);
        EXPECT_EQ(w->parentWidget()->objectName(), QString::fromLatin1(row.parent));
        EXPECT_EQ(w->geometry(), row.geometry);
        EXPECT_EQ(w->styleSheet(), QString::fromUtf8(row.styleSheet));
        if (row.text) {
            EXPECT_EQ(shownText(w), QString::fromUtf8(row.text));
        }
    }
    EXPECT_EQ(ui.sb_duration_integral->maximum(), 99999);
    EXPECT_EQ(window.size(), QSize(1920, 1080));
    EXPECT_EQ(window.objectName(), "MainWindow");
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("OradelLIBS光谱分析系统"));
    // 43 widgets of the form; the spin box's own line edit is Qt's, named "qt_...".
    int formWidgets = 0;
    for (QWidget* w : window.findChildren<QWidget*>())
        formWidgets += w->objectName().startsWith("qt_") ? 0 : 1;
    EXPECT_EQ(formWidgets, 43);
}

TEST_F(MainWindowForm, OnlyTheSpectrumAreaHasALayoutAndItStartsEmpty)
{
    ui.setupUi(&window);
    ASSERT_NE(ui.vbl_spectrum, nullptr);
    EXPECT_EQ(ui.vbl_spectrum->objectName(), "vbl_spectrum");
    EXPECT_EQ(ui.vbl_spectrum->parentWidget(), ui.verticalLayoutWidget);
    EXPECT_EQ(ui.vbl_spectrum->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(ui.vbl_spectrum->count(), 0);
    EXPECT_EQ(window.findChildren<QLayout*>().size(), 1);
}

TEST_F(MainWindowForm, FramesAreRaisedBehindThePanelsInTheGivenOrder)
{
    ui.setupUi(&window);
    EXPECT_EQ(childWidgetNames(ui.widget_worktop),
              QStringList({"label", "but_start_measurement", "groupBox", "groupBox_2", "groupBox_3",
                           "groupBox_5", "but_export_data"}));
    EXPECT_EQ(childWidgetNames(&window),
              QStringList({"label_2", "widget_worktop", "widget_spectrum", "widget", "label_20"}));
}

TEST_F(MainWindowForm, KeepsAnExistingObjectNameAndTranslatesTextsInTheWindowContext)
{
    RecordingTranslator translator;
    QCoreApplication::installTranslator(&translator);
    window.setObjectName("custom");
    ui.setupUi(&window);
    QCoreApplication::removeTranslator(&translator);

    EXPECT_EQ(window.objectName(), "custom");
    EXPECT_EQ(translator.translated.size(), 27u); // the title and every non-empty text
    for (const auto& [context, text] : translator.translated)
        EXPECT_EQ(context, "MainWindow") << text.toStdString();
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("T:OradelLIBS光谱分析系统"));
    EXPECT_EQ(ui.groupBox_3->title(), QString::fromUtf8("T:光谱大小调整"));
    EXPECT_EQ(ui.label_5->text(), QString::fromUtf8("T:积分时长："));
    // Style sheets are not texts for translation.
    EXPECT_EQ(ui.groupBox->styleSheet(), "font: 16px \"Arial\";");
}

TEST(ClickableLineEditTest, ReportsLeftClicksOnlyAndKeepsLineEditBehaviour)
{
    QWidget host;
    ClickableLineEdit edit(&host);
    edit.setText("12.5");
    host.show();
    int clicks = 0;
    QObject::connect(&edit, &ClickableLineEdit::clicked, [&] { ++clicks; });

    QTest::mouseClick(&edit, Qt::RightButton);
    EXPECT_EQ(clicks, 0);
    QTest::mouseClick(&edit, Qt::LeftButton, Qt::NoModifier, QPoint(1, edit.height() / 2));
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(edit.cursorPosition(), 0); // the base class placed the caret
}

} // namespace
