// The console's linter (make lint-js): ESLint's recommended rules for the
// browser modules, the service worker and the classic scripts of the page.
import js from "@eslint/js";
import globals from "globals";

export default [
  { ignores: ["**/node_modules/**"] },
  {
    files: ["src/web/static/**/*.js"],
    ...js.configs.recommended,
    languageOptions: { ecmaVersion: 2023, sourceType: "module", globals: { ...globals.browser } },
    rules: {
      ...js.configs.recommended.rules,
      "no-unused-vars": ["error", { args: "after-used", caughtErrors: "none" }],
      eqeqeq: ["error", "always", { null: "ignore" }],
      "no-var": "error",
      "prefer-const": "error",
      "no-shadow": "off",
    },
  },
  {
    files: ["src/web/static/sw.js"],
    languageOptions: { sourceType: "script", globals: { ...globals.serviceworker } },
  },
  {
    files: ["src/web/static/js/early.js", "src/web/static/js/theme.js"],
    languageOptions: { sourceType: "script" },
    rules: { "no-var": "off" },
  },
];
