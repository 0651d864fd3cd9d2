#pragma once
// The top bar: logo, status chip, session piece and account controls, drawn from top_bar_view.
// The sign-in button is the top bar's, drawn alike in the session panel while signed out.

#include "lumenta/theme/widgets.hpp"

namespace lumenta::app {

class RecorderApp;

void top_bar(RecorderApp& app);

// The sign-in button: "Se connecter à Korvala", or "Rouvrir la page de connexion" in the
// secondary style while a sign-in waits for the browser.
const char* sign_in_label(bool pending);
const theme::ButtonStyle& sign_in_style(bool pending);
theme::Response sign_in_button(bool pending);

}  // namespace lumenta::app
