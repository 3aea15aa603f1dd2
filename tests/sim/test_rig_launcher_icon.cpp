// The icon the build generates, read the way the application reads its window icon.
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QSet>

#include <gtest/gtest.h>

namespace {

// Opaque inside the rounded square, transparent in its corners, and more than a flat fill.
void expectDrawnIcon(const QImage &image, int size)
{
    ASSERT_EQ(image.size(), QSize(size, size));
    EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(image.pixel(size - 1, size - 1)), 0);
    QSet<QRgb> colours;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), size >= 32 ? 40 : 10) << "size " << size;
}

TEST(RigIcon, EveryImageOfTheIconFileDecodes)
{
    QImageReader reader(ORADEL_RIG_ICON);
    ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();
    EXPECT_EQ(reader.format(), "ico");
    ASSERT_EQ(reader.imageCount(), 4);
    const int sizes[] = {16, 32, 48, 256};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(reader.jumpToImage(i));
        const QImage image = reader.read().convertToFormat(QImage::Format_ARGB32);
        ASSERT_FALSE(image.isNull()) << "image " << i << ": " << reader.errorString().toStdString();
        expectDrawnIcon(image, sizes[i]);
    }
    // The large PNG entry and the plain PNG are the same picture.
    ASSERT_TRUE(reader.jumpToImage(3));
    const QImage large = reader.read().convertToFormat(QImage::Format_ARGB32);
    const QImage png = QImage(ORADEL_RIG_ICON_PNG).convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(large, png);

    const QIcon icon(ORADEL_RIG_ICON);
    EXPECT_FALSE(icon.isNull());
    EXPECT_EQ(icon.availableSizes().size(), 4);
}

} // namespace
