"use strict";
// Asks the native side once whether a login is remembered and shows the answer.
(function () {
  const field = document.getElementById("logged-in");
  window.__OXA__.core
    .invoke("is_logged_in", null)
    .then(function (answer) {
      field.textContent = String(answer);
    })
    .catch(function (error) {
      field.textContent = "error: " + String(error);
    });
})();
