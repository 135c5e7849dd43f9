// Users: the account list, new, edit and delete (administrators only).
(function ($) {
  "use strict";
  var Zov = window.Zov;

  Zov.pages.users = function ($page) {
    var admin = Zov.isAdmin();
    if (!admin)
      $page.find(".admin-only").remove();
    $page.find("#add-user").on("click", function () { Zov.load("add-user"); });
    var $body = $page.find("#users-table tbody");
    Zov.api("list-users").then(function (reply) {
      $body.empty();
      $.each(Zov.list(reply), function (_, user) {
        var $row = $("<tr>").attr("data-user-id", String(user.id));
        $row.append(Zov.text("td", user.id), Zov.text("td", user.login), Zov.text("td", user.role),
                    Zov.text("td", user.name || ""));
        if (admin) {
          var $edit = Zov.button("Edit", "secondary").attr("aria-label", "Edit user " + user.login);
          var $delete = Zov.button("Delete", "danger").attr("aria-label", "Delete user " + user.login);
          $row.append($("<td>").append($("<div class=\"actions\">").append($edit, $delete)));
          $edit.on("click", function () { Zov.load("edit-user", { userid: user.id }); });
          $delete.on("click", function () {
            if (!window.confirm("Delete the user " + user.login + "?"))
              return;
            Zov.busy($delete, Zov.api("user", { operation: "delete", userid: user.id })).then(function (r) {
              if (r.success === true)
                Zov.load("users");
              else
                Zov.showErrors($page.find("#users-message"), Zov.errorsOf(r));
            });
          });
        }
        $body.append($row);
      });
    });
  };

  // Linked hosts as check boxes; sent as "agentids": each id and ",".
  function agentBoxes($where, checked) {
    return Zov.api("list-agents").then(function (reply) {
      $where.empty();
      var agents = Zov.list(reply);
      if (!agents.length)
        $where.append(Zov.text("span", "No hosts yet.", "hint"));
      $.each(agents, function (_, a) {
        var id = "user-agent-" + a.id;
        $where.append($("<label class=\"check\">").attr("for", id).append(
          $("<input type=\"checkbox\" name=\"agentids\">").attr("id", id).val(String(a.id))
            .prop("checked", $.inArray(String(a.id), checked) >= 0),
          Zov.text("span", a.host + ":" + a.port)));
      });
    });
  }

  function userForm($page, userid) {
    var $form = $page.find("#user-form");
    $form.on("submit", function (event) {
      event.preventDefault();
      $form.find(".field-error").remove();
      $form.find(".bad").removeClass("bad").removeAttr("aria-invalid");
      var $login = $form.find("#user-login"), $password = $form.find("#user-password");
      var problems = [];
      if (!$login.val().trim())
        problems.push([$login, "A login is needed"]);
      if (!userid && !$password.val())
        problems.push([$password, "A password is needed"]);
      $.each(problems, function (_, p) {
        p[0].addClass("bad").attr("aria-invalid", "true").after(Zov.text("div", p[1], "field-error"));
      });
      if (problems.length)
        return;
      var fields = { operation: userid ? "update" : "new" };
      if (userid)
        fields.userid = userid;
      $.extend(fields, {
        login: $login.val().trim(),
        agentids: $form.find("input[name=agentids]:checked").map(function () { return this.value + ","; }).get().join(""),
        password: $password.val(), role: $form.find("#user-role").val(),
        name: $form.find("#user-name").val(), email: $form.find("#user-email").val() });
      Zov.busy($form.find("#save-user"), Zov.api("user", fields)).then(function (reply) {
        if (reply.success === true)
          Zov.load("users");
        else
          Zov.showErrors($form.find("#user-errors"), Zov.errorsOf(reply));
      });
    });
  }

  Zov.pages["add-user"] = function ($page) {
    userForm($page, null);
    agentBoxes($page.find("#user-agents"), []);
  };

  Zov.pages["edit-user"] = function ($page, options) {
    userForm($page, options.userid);
    $page.find("#user-password").attr("placeholder", "Unchanged when left empty");
    Zov.api("user", { operation: "show", userid: options.userid }).then(function (reply) {
      var user = Zov.list(reply)[0];
      if (!user) {
        Zov.showErrors($page.find("#user-errors"), Zov.errorsOf(reply));
        return;
      }
      $page.find("#user-login").val(user.login);
      $page.find("#user-role").val(String(user.role));
      $page.find("#user-name").val(user.name || "");
      $page.find("#user-email").val(user.email || "");
      agentBoxes($page.find("#user-agents"), $.map(Array.isArray(user.agents) ? user.agents : [], String));
    });
  };
})(jQuery);
