# Clean old log files.
param(
    [Parameter(Mandatory = $true)]
    [string]$Path,
    [int]$Days = 7
)

function Remove-OldLogs {
    [CmdletBinding(SupportsShouldProcess)]
    param([string]$Folder, [int]$Age)
    $limit = (Get-Date).AddDays(-$Age)
    Get-ChildItem -Path $Folder -Filter *.log -Recurse |
        Where-Object { $_.LastWriteTime -lt $limit } |
        ForEach-Object {
            if ($PSCmdlet.ShouldProcess($_.FullName)) {
                Remove-Item $_.FullName -Force
            }
        }
}

<# block
   comment #>
$count = @(Get-ChildItem $Path).Count
Write-Host "Found $count files in $($Path)" -ForegroundColor Green
$table = @{ Name = 'logs'; Size = 0x10 }
try { Remove-OldLogs -Folder $Path -Age $Days } catch { Write-Error $_ } finally { $null = 1 }
