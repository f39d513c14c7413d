#pragma once
// The model and provider chat commands.

namespace vardeko::commands_model {

// The most model ids the model choices list of the model commands shows; a
// longer list ends with " … and ", the count of the rest and " more".
inline constexpr long long SCOPED_MENU_LIMIT = 20;

}  // namespace vardeko::commands_model
