/*
 * Draws every picture the window uses in code, so the program ships no image files. Each picture
 * is painted with antialiasing onto a pixmap that starts fully transparent, except the about
 * picture, whose gradient covers it all. The toolbar images are 16 pixels square. The program icon
 * and the padlock are drawn on a 32-unit grid scaled by size / 32, so any size keeps the same
 * proportions. The key shape is shared by the key toolbar image and the program icon.
 */
#include "window/Pictures.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace keyvane {
namespace {

// Transparent, so only the drawn shapes show on a toolbar or title bar.
QPixmap Blank(int w, int h) {
    QPixmap pixmap(w, h);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

void Antialias(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
}

// A key lying left to right inside `box`: ring at the left, bit at the right.
void DrawKey(QPainter& p, const QRectF& box, const QColor& fill, const QColor& line) {
    // All sizes follow the box's height. For KeyImage's box (0.5, 4, 15, 8): ring 4.96 wide ending
    // at x 5.46, shaft 1.6 tall from y 7.2 running to x 15.5, teeth 2.008 wide.
    const qreal h = box.height();
    const qreal ring = h * 0.62;
    const QRectF ringRect(box.left(), box.center().y() - ring / 2, ring, ring);
    QPainterPath path;
    path.addEllipse(ringRect);
    const qreal shaft = h * 0.20;
    const qreal shaftTop = box.center().y() - shaft / 2;
    // The shaft starts 15% of the ring back inside it, so ring and shaft overlap and merge into
    // one outline.
    path.addRect(QRectF(ringRect.right() - ring * 0.15, shaftTop,
                        box.right() - ringRect.right() + ring * 0.15, shaft));
    const qreal tooth = (box.right() - ringRect.right()) / 5;
    path.addRect(QRectF(box.right() - tooth * 1.6, shaftTop + shaft * 0.9, tooth, h * 0.22));
    path.addRect(QRectF(box.right() - tooth * 3.4, shaftTop + shaft * 0.9, tooth * 0.9, h * 0.16));
    // Winding fill keeps overlapping parts filled. simplified() then merges them, so the pen
    // traces only the outer edge and not the seams between ring, shaft and teeth.
    path.setFillRule(Qt::WindingFill);
    QPainterPath hole;
    const qreal holeSize = ring * 0.38;
    hole.addEllipse(QRectF(ringRect.left() + ring * 0.2, ringRect.center().y() - holeSize / 2,
                           holeSize, holeSize));
    path = path.simplified().subtracted(hole);
    // At 16 pixels h / 16 is 0.5, so the line is held to at least one pixel.
    p.setPen(QPen(line, std::max<qreal>(1.0, h / 16)));
    p.setBrush(fill);
    p.drawPath(path);
}

QPixmap GearImage() {
    QPixmap pixmap = Blank(16, 16);
    QPainter p(&pixmap);
    Antialias(p);
    QPainterPath gear;
    const QPointF c(8, 8);
    for (int i = 0; i < 8; ++i) {
        QPainterPath tooth;
        // Each tooth is a rectangle from 7.5 to 3.5 above the centre. Its inner end lies inside
        // the 5.2-radius body, so after rotation about (8, 8) every tooth joins the body and
        // reaches 0.5 pixel from the edge.
        tooth.addRect(QRectF(-1.6, -7.5, 3.2, 4));
        QTransform t;
        t.translate(c.x(), c.y());
        // Eight teeth at 45 degrees apart go once round.
        t.rotate(i * 45.0);
        gear.addPath(t.map(tooth));
    }
    gear.addEllipse(c, 5.2, 5.2);
    gear.setFillRule(Qt::WindingFill);
    QPainterPath hole;
    hole.addEllipse(c, 2.2, 2.2);
    gear = gear.simplified().subtracted(hole);
    p.setPen(QPen(QColor(60, 70, 85), 0.8));
    QLinearGradient shade(0, 0, 16, 16);
    shade.setColorAt(0, QColor(200, 208, 220));
    shade.setColorAt(1, QColor(110, 122, 140));
    p.setBrush(shade);
    p.drawPath(gear);
    return pixmap;
}

QPixmap KeyImage() {
    QPixmap pixmap = Blank(16, 16);
    QPainter p(&pixmap);
    Antialias(p);
    // Rotates about the pixmap's centre so the slanted key stays inside the 16 pixels.
    p.translate(8, 8);
    p.rotate(-35);
    p.translate(-8, -8);
    DrawKey(p, QRectF(0.5, 4, 15, 8), QColor(240, 196, 40), QColor(140, 100, 10));
    return pixmap;
}

QPixmap HelpImage() {
    QPixmap pixmap = Blank(16, 16);
    QPainter p(&pixmap);
    Antialias(p);
    // The gradient's centre sits up and left of the ball's middle, for a highlight.
    QRadialGradient ball(QPointF(6, 5), 10);
    ball.setColorAt(0, QColor(120, 170, 255));
    ball.setColorAt(1, QColor(20, 80, 190));
    p.setPen(QPen(QColor(15, 55, 140), 0.8));
    p.setBrush(ball);
    p.drawEllipse(QRectF(0.5, 0.5, 15, 15));
    QFont font;
    font.setBold(true);
    font.setPixelSize(12);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 0, 16, 16), Qt::AlignCenter, QStringLiteral("?"));
    return pixmap;
}

QPixmap ExitImage() {
    QPixmap pixmap = Blank(16, 16);
    QPainter p(&pixmap);
    Antialias(p);
    // The door frame and the open door.
    p.setPen(QPen(QColor(90, 60, 30), 1));
    p.setBrush(QColor(235, 225, 205));
    p.drawRect(QRectF(1.5, 1.5, 9, 13));
    QPolygonF door;
    // The open door shares the frame's left edge and hinges there.
    door << QPointF(1.5, 1.5) << QPointF(6.5, 3.5) << QPointF(6.5, 16) << QPointF(1.5, 14.5);
    p.setBrush(QColor(170, 110, 50));
    p.drawPolygon(door);
    // The arrow going out.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(30, 160, 60));
    QPolygonF arrow;
    // Shaft from x 7 to 11, then the head to its point at (15.5, 8).
    arrow << QPointF(7, 6.5) << QPointF(11, 6.5) << QPointF(11, 4) << QPointF(15.5, 8)
          << QPointF(11, 12) << QPointF(11, 9.5) << QPointF(7, 9.5);
    p.drawPolygon(arrow);
    return pixmap;
}

QPixmap CardIcon(int size) {
    QPixmap pixmap = Blank(size, size);
    QPainter p(&pixmap);
    Antialias(p);
    const qreal s = size / 32.0;
    QLinearGradient card(0, 0, size, size);
    card.setColorAt(0, QColor(70, 140, 230));
    card.setColorAt(1, QColor(20, 70, 160));
    // At 16 pixels s is 0.5, so the line width is held to one pixel.
    p.setPen(QPen(QColor(10, 40, 100), std::max<qreal>(1.0, s)));
    p.setBrush(card);
    p.drawRoundedRect(QRectF(1 * s, 5 * s, 30 * s, 22 * s), 3 * s, 3 * s);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 90));
    p.drawRect(QRectF(1.5 * s, 9 * s, 29 * s, 3.5 * s));
    DrawKey(p, QRectF(4 * s, 14 * s, 24 * s, 11 * s), QColor(245, 205, 60), QColor(120, 85, 10));
    return pixmap;
}

} // namespace

QPixmap ToolImage(int index) {
    switch (index) {
    // Indexes 0 to 3 give the gear, key, help and exit images. Any other index gives a null
    // pixmap.
    case 0:
        return GearImage();
    case 1:
        return KeyImage();
    case 2:
        return HelpImage();
    case 3:
        return ExitImage();
    default:
        return {};
    }
}

QIcon ProgramIcon() {
    QIcon icon;
    // Sizes 16, 32 and 48 are each drawn at their own size, so the icon can take the nearest one
    // rather than scaling a single pixmap.
    for (int size : {16, 32, 48})
        icon.addPixmap(CardIcon(size));
    return icon;
}

QPixmap PadlockPicture(int size) {
    QPixmap pixmap = Blank(size, size);
    QPainter p(&pixmap);
    Antialias(p);
    const qreal s = size / 32.0;
    // Shackle.
    p.setPen(QPen(QColor(120, 125, 135), 3.2 * s, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    QPainterPath shackle;
    shackle.moveTo(10 * s, 15 * s);
    shackle.lineTo(10 * s, 10 * s);
    // The arc starts at its rectangle's left middle (10, 10), where the left leg ends. Its sweep
    // of -180 degrees goes clockwise over the top to (22, 10), where the right leg goes down.
    shackle.arcTo(QRectF(10 * s, 3 * s, 12 * s, 14 * s), 180, -180);
    shackle.lineTo(22 * s, 15 * s);
    p.drawPath(shackle);
    // Body.
    QLinearGradient body(0, 14 * s, 0, 30 * s);
    body.setColorAt(0, QColor(250, 210, 70));
    body.setColorAt(1, QColor(200, 140, 20));
    p.setPen(QPen(QColor(130, 85, 10), std::max<qreal>(1.0, s)));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(5 * s, 14 * s, 22 * s, 16 * s), 2.5 * s, 2.5 * s);
    // Keyhole.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(70, 45, 10));
    p.drawEllipse(QPointF(16 * s, 20.5 * s), 2.2 * s, 2.2 * s);
    p.drawRect(QRectF(15 * s, 21 * s, 2 * s, 5 * s));
    return pixmap;
}

QPixmap AboutPicture() {
    constexpr int W = 132, H = 238;
    // Not made transparent: the sky's fillRect paints every pixel first.
    QPixmap pixmap(W, H);
    QPainter p(&pixmap);
    Antialias(p);
    QLinearGradient sky(0, 0, 0, H);
    sky.setColorAt(0, QColor(24, 52, 110));
    sky.setColorAt(1, QColor(70, 130, 200));
    p.fillRect(0, 0, W, H, sky);

    // A hotel room door with a card lock beside the handle.
    const QRectF door(26, 40, 80, 170);
    p.setPen(QPen(QColor(60, 35, 15), 2));
    QLinearGradient wood(door.topLeft(), door.topRight());
    wood.setColorAt(0, QColor(150, 95, 50));
    wood.setColorAt(1, QColor(110, 65, 30));
    p.setBrush(wood);
    p.drawRect(door);
    p.setPen(QPen(QColor(90, 55, 25), 1));
    p.setBrush(Qt::NoBrush);
    // Upper panel, 36 to 96 across and 52 to 110 down, inset from the door's own edges. The lower
    // panel spans 124 to 196.
    p.drawRect(door.adjusted(10, 12, -10, -100));
    p.drawRect(door.adjusted(10, 84, -10, -14));
    // Room number plate.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(230, 200, 120));
    p.drawRoundedRect(QRectF(51, 20, 30, 14), 2, 2);
    QFont plate;
    plate.setPixelSize(10);
    plate.setBold(true);
    p.setFont(plate);
    p.setPen(QColor(60, 40, 10));
    p.drawText(QRectF(51, 20, 30, 14), Qt::AlignCenter, QStringLiteral("0101"));
    // Lock body with its green light and the handle.
    p.setPen(QPen(QColor(40, 40, 45), 1));
    p.setBrush(QColor(205, 210, 218));
    p.drawRoundedRect(QRectF(84, 104, 16, 40), 3, 3);
    p.setBrush(QColor(40, 200, 90));
    p.drawEllipse(QPointF(92, 112), 2.5, 2.5);
    p.setBrush(QColor(60, 60, 66));
    p.drawRect(QRectF(88, 119, 8, 10));
    p.setBrush(QColor(180, 185, 195));
    p.drawRoundedRect(QRectF(70, 132, 26, 6), 3, 3);

    // The key card held up to the lock.
    p.save();
    p.translate(66, 96);
    p.rotate(-18);
    QLinearGradient card(0, 0, 40, 26);
    card.setColorAt(0, QColor(250, 250, 255));
    card.setColorAt(1, QColor(190, 205, 230));
    p.setPen(QPen(QColor(40, 60, 100), 1));
    p.setBrush(card);
    p.drawRoundedRect(QRectF(0, 0, 40, 26), 3, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 90, 180));
    p.drawRect(QRectF(0.5, 4, 39, 5));
    p.restore();

    QFont name;
    name.setPixelSize(15);
    name.setBold(true);
    p.setFont(name);
    p.setPen(QColor(255, 255, 255, 235));
    p.drawText(QRectF(0, H - 24, W, 20), Qt::AlignCenter, QStringLiteral("Tavrin"));
    return pixmap;
}

} // namespace keyvane
