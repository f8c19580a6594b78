#ifndef WIDGETINPUT_H
#define WIDGETINPUT_H

#include <QApplication>
#include <QKeyEvent>
#include <QString>
#include <QWidget>

// Types like a keyboard would, one key event per character, accents included
// (QTest::keyClicks only knows ASCII).
inline void typeText(QWidget *widget, const QString &text) {
  for (const QChar character : text) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(character));
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(character));
    QApplication::sendEvent(widget, &release);
  }
}

#endif
