#pragma once
// The fixture of the reference-image programs: Fusion, the scheme's palette,
// DejaVu at body size and a manual clock at a fixed spinner phase (glyph 3,
// between steps). check() forces the scheme on the widget, shows it, pumps and
// compares it with "<name>-light" or "<name>-dark".
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleFactory>

#include "design_system/environment.hpp"
#include "design_system/palette.hpp"
#include "design_system/text_styles.hpp"
#include "runtime/clock.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"
#include "ui_test_support/reference_image.hpp"
#include "kr_test_paths.h"

namespace design_system_references {

using namespace design_system;

class References : public ::testing::TestWithParam<ColorScheme> {
 protected:
  // A fixed spinner phase: glyph 3, between steps.
  References() : clock_(runtime::WallTime(std::chrono::seconds(978'307'200)) + std::chrono::milliseconds(300)),
                 scoped_(clock_) {
    ui_test_support::application();
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setPalette(palette_for(GetParam()));
    QFont f("DejaVu Sans");
    f.setPixelSize(pixel_size(TextStyle::Body));
    QApplication::setFont(f);
  }

  ::testing::AssertionResult check(QWidget& w, const char* name) {
    force_color_scheme(&w, GetParam());
    w.setAutoFillBackground(true);
    w.show();
    ui_runtime::pump_until_idle();
    const QString suffix = GetParam() == ColorScheme::Dark ? "-dark" : "-light";
    return ui_test_support::matches_reference(w, KR_REFERENCE_DIR, QString::fromLatin1(name) + suffix);
  }

  runtime::ManualClock clock_;
  runtime::ScopedClock scoped_;
};

inline std::string scheme_name(const ::testing::TestParamInfo<ColorScheme>& p) {
  return p.param == ColorScheme::Dark ? "dark" : "light";
}

}  // namespace design_system_references
