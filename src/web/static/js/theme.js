// Runs in the head before the first paint so the page never flashes the wrong theme.
(function () {
  var KEY = "mirvak.theme";
  var COLORS = { light: "#f5f6f8", dark: "#0f1115" };
  function read() {
    try {
      var v = localStorage.getItem(KEY);
      return v === "light" || v === "dark" ? v : "system";
    } catch (e) {
      return memory;
    }
  }
  var memory = "system";
  function apply(choice) {
    var root = document.documentElement;
    if (choice === "light" || choice === "dark") root.setAttribute("data-theme", choice);
    else root.removeAttribute("data-theme");
    var metas = document.querySelectorAll('meta[name="theme-color"]');
    for (var i = 0; i < metas.length; i++) {
      var m = metas[i];
      if (choice === "system")
        m.setAttribute("content", /light/.test(m.getAttribute("media") || "") ? COLORS.light : COLORS.dark);
      else m.setAttribute("content", COLORS[choice]);
    }
  }
  window.mirvakTheme = {
    get: read,
    set: function (choice) {
      memory = choice === "light" || choice === "dark" ? choice : "system";
      try {
        if (memory === "system") localStorage.removeItem(KEY);
        else localStorage.setItem(KEY, memory);
      } catch (e) {
        /* storage off: the choice lasts for this page view */
      }
      apply(memory);
    },
  };
  apply(read());
})();
